"""A context shared across fork(): multiprocessing's fork start method."""

import multiprocessing

import zentile

# Module-level, so that the forked workers find them as they were at the fork.
_ctx = None


def _move_and_read_back(rounds):
    """Moves the worker's own sprite and reads it back; the rounds that came back wrong."""
    sprite = zentile.Sprite(_ctx)
    wrong = 0
    for i in range(rounds):
        sprite.position = (float(i), float(-i))
        if sprite.position != (float(i), float(-i)):
            wrong += 1
    return wrong


def test_forked_workers_and_their_parent_all_call_through_one_context(
        shared_emulator, monkeypatch):
    global _ctx
    monkeypatch.setenv("XDG_RUNTIME_DIR", shared_emulator.runtime_dir)
    with zentile.open() as ctx:
        _ctx = ctx
        parents = zentile.Sprite(ctx)  # the parent's connection is idle at the fork
        with multiprocessing.get_context("fork").Pool(4) as pool:
            pending = pool.map_async(_move_and_read_back, [300] * 8)
            for i in range(300):
                parents.position = (float(i), 1.0)
                assert parents.position == (float(i), 1.0)
            assert pending.get(timeout=60) == [0] * 8
        parents.position = (5.0, 6.0)
        assert parents.position == (5.0, 6.0)
    _ctx = None


def _open_own(view_handle, answers):
    """In a forked child: the inherited context still counts as open; once it is closed,
    the child opens its own."""
    try:
        zentile.open()
        answers.put("opened beside the inherited one")
    except zentile.ClientError as error:
        answers.put(str(error))
    _ctx.close()
    with zentile.open() as own:
        answers.put(zentile.View._wrap(own, view_handle).size)


def test_a_forked_child_opens_its_own_context_once_it_closes_the_inherited_one(
        shared_emulator, monkeypatch):
    global _ctx
    monkeypatch.setenv("XDG_RUNTIME_DIR", shared_emulator.runtime_dir)
    fork = multiprocessing.get_context("fork")
    answers = fork.Queue()
    with zentile.open() as ctx:
        _ctx = ctx
        view = zentile.View(ctx)
        view.size = (3, 4)
        child = fork.Process(target=_open_own, args=(view.handle, answers))
        child.start()
        assert "is open in this process" in answers.get(timeout=30)
        assert answers.get(timeout=30) == (3, 4)
        child.join(30)
        assert child.exitcode == 0
        assert view.size == (3, 4)  # the parent's context is untouched
    _ctx = None
