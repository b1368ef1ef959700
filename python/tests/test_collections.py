"""The scene's collections as sequences, resources that end once, closed and second
contexts."""

import pytest

import zentile
from zentile import _native

Status = zentile.Status


# -- material.slots: the engine's slots 0 to 7 ------------------------------------------

SLOT_INDEXES = {
    # index: the slot's index, or the exception
    0: 0, 7: 7, 3: 3,
    8: IndexError, -1: IndexError, -8: IndexError, 2**31 - 1: IndexError, -(2**31): IndexError,
}


@pytest.mark.parametrize("index", SLOT_INDEXES)
def test_slots_take_the_engines_indexes_only(ctx, index):
    slots = zentile.Material(ctx).slots
    expected = SLOT_INDEXES[index]
    if isinstance(expected, int):
        assert slots[index].index == expected
    else:
        with pytest.raises(expected, match=f"slot index {index}"):
            slots[index]


def test_slots_are_a_sequence_that_ends(ctx):
    material, other = zentile.Material(ctx), zentile.Material(ctx)
    slots = material.slots
    assert len(slots) == zentile.SLOT_COUNT == 8
    assert [slot.index for slot in slots] == list(range(8))  # iteration ends
    assert list(reversed(list(slots))) == [slots[i] for i in range(7, -1, -1)]
    membership = {
        "its slot": (slots[5], True),
        "an equal slot of a new object": (zentile.Slot(material, 5), True),
        "another material's": (other.slots[5], False),
        "past the engine's": (zentile.Slot(material, 8), False),
        "negative": (zentile.Slot(material, -1), False),
        "not a slot": (5, False),
    }
    for case, (item, expected) in membership.items():
        assert (item in slots) is expected, case


def test_slots_repr_shows_their_textures(ctx):
    material, texture = zentile.Material(ctx), zentile.Texture(ctx)
    material.slots[2].texture = texture
    text = repr(material.slots)
    assert text.startswith(f"<zentile.MaterialSlots of Material {material.handle}: [0: None,")
    assert f"2: Texture {texture.handle}" in text and "7: None]>" in text


# -- view.sprites: what the view holds, in the order it was added -----------------------

def test_view_sprites_iterate_in_the_order_added(ctx):
    view = zentile.View(ctx)
    a, b, c, d = (zentile.Sprite(ctx) for _ in range(4))
    steps = [
        # (what is done, the sprites expected, in order)
        (lambda: None, []),
        (lambda: [view.sprites.add(s) for s in (c, a, b)], [c, a, b]),
        (lambda: view.sprites.remove(a), [c, b]),
        (lambda: view.sprites.add(d), [c, b, d]),
        (lambda: b.destroy(), [c, d]),  # the engine takes a destroyed sprite out
        (lambda: view.sprites.add(a), [c, d, a]),
    ]
    for number, (step, expected) in enumerate(steps):
        step()
        sprites = view.sprites
        assert list(sprites) == expected, number
        assert len(sprites) == len(expected), number
        assert [s in sprites for s in (a, b, c, d)] == [s in expected for s in (a, b, c, d)]
        shown = ", ".join(f"Sprite {s.handle}" for s in expected)
        assert repr(sprites) == f"<zentile.ViewSprites of View {view.handle}: [{shown}]>"


def test_view_sprites_added_by_other_means_are_not_left_out(ctx):
    view, ours, theirs = zentile.View(ctx), zentile.Sprite(ctx), zentile.Sprite(ctx)
    view.sprites.add(ours)
    # Put there through the C function directly: the binding did not see it.
    status = _native.library().zentile_add_sprite(ctx._pointer, view.handle, theirs.handle)
    assert status == 0 and len(view.sprites) == 2
    with pytest.raises(RuntimeError, match="holds 2 sprites, 1 of them"):
        list(view.sprites)
    assert "unavailable" in repr(view.sprites)


def test_a_sprite_destroyed_by_other_means_leaves_the_iteration(ctx):
    view, kept, gone = zentile.View(ctx), zentile.Sprite(ctx), zentile.Sprite(ctx)
    view.sprites.add(kept)
    view.sprites.add(gone)
    assert _native.library().zentile_destroy_sprite(ctx._pointer, gone.handle) == 0
    assert list(view.sprites) == [kept]
    assert gone.handle not in ctx._added[view.handle]


def test_a_destroyed_view_forgets_its_sprites(ctx):
    view, sprite = zentile.View(ctx), zentile.Sprite(ctx)
    view.sprites.add(sprite)
    handle = view.handle
    view.destroy()
    assert handle not in ctx._added
    with pytest.raises(zentile.ResourceError):
        list(view.sprites)  # the engine's answer for the destroyed view


# -- destroy() and with blocks -----------------------------------------------------------

RESOURCES = [zentile.View, zentile.Sprite, zentile.Material, zentile.Texture]


@pytest.mark.parametrize("kind", RESOURCES, ids=lambda kind: kind.__name__)
def test_destroy_ends_a_resource_once(ctx, kind):
    with kind(ctx) as resource:
        resource.destroy()
        resource.destroy()  # does nothing
    # Leaving the block did not raise; the engine has no such resource any more.
    with pytest.raises(zentile.ResourceError) as caught:
        kind._wrap(ctx, resource.handle).destroy()
    assert caught.value.status is Status.ERR_UNKNOWN_RESOURCE


# -- contexts ----------------------------------------------------------------------------

CLOSED_CALLS = {
    "create": lambda ctx, view: zentile.View(ctx),
    "read": lambda ctx, view: view.size,
    "write": lambda ctx, view: setattr(view, "position", (1.0, 2.0)),
    "collection": lambda ctx, view: len(view.sprites),
    "destroy": lambda ctx, view: view.destroy(),
    "log callback": lambda ctx, view: ctx.set_log_callback(print),
    "diagnostics": lambda ctx, view: ctx.diagnostic_server(),
}


@pytest.mark.parametrize("call", CLOSED_CALLS)
def test_a_closed_context_says_it_is_closed(shared_emulator, monkeypatch, call):
    monkeypatch.setenv("XDG_RUNTIME_DIR", shared_emulator.runtime_dir)
    with zentile.open() as ctx:
        view = zentile.View(ctx)
    with pytest.raises(zentile.ClientError, match="the context is closed") as caught:
        CLOSED_CALLS[call](ctx, view)
    assert caught.value.status is Status.ERR_NOT_INITIALIZED


def test_a_second_open_context_is_refused(shared_emulator, monkeypatch):
    monkeypatch.setenv("XDG_RUNTIME_DIR", shared_emulator.runtime_dir)
    first = zentile.open()
    try:
        view = zentile.View(first)
        with pytest.raises(zentile.ClientError, match="is open in this process"):
            zentile.open()
        view.size = (10, 20)  # the first one still works
        assert view.size == (10, 20)
    finally:
        first.close()
    with zentile.open() as second:  # once it is closed, another may open
        assert zentile.View._wrap(second, view.handle).size == (10, 20)
