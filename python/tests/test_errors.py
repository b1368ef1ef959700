"""The exception classes: a class per status family, their text, pickling and copying."""

import concurrent.futures
import copy
import multiprocessing
import os
import pickle

import pytest

import zentile

Status = zentile.Status

FAMILIES = [
    (Status.ERR_GENERAL, zentile.Error),
    (Status.ERR_UNKNOWN_RESOURCE, zentile.ResourceError),
    (Status.ERR_DATA_NOT_SUPPLIED, zentile.ResourceError),
    (0x2ABCD, zentile.ResourceError),  # unnamed, of a known family
    (Status.ERR_UNKNOWN_CALL, zentile.RequestError),
    (Status.ERR_RPC_FAILED, zentile.RequestError),
    (Status.ERR_NO_ENDPOINT, zentile.EngineUnavailableError),
    (Status.ERR_ENDPOINT_ACCESS_DENIED, zentile.EngineUnavailableError),
    (Status.ERR_NOT_INITIALIZED, zentile.ClientError),
    (Status.ERR_CLIENT, zentile.ClientError),
    (Status.ERR_TEXTURE_LENGTH, zentile.TextureError),
    (Status.ERR_INVALID_TEXTURE_INDEX, zentile.MaterialError),
    (0x50001, zentile.Error),  # a family the library does not know
    (-1, zentile.Error),
]


@pytest.mark.parametrize("status, cls", FAMILIES, ids=[hex(s) for s, _ in FAMILIES])
def test_each_status_raises_its_familys_class(status, cls):
    error = zentile.Error.from_status(status)
    assert type(error) is cls and isinstance(error, zentile.Error)
    assert error.status == status
    if cls is zentile.EngineUnavailableError:
        assert isinstance(error, zentile.ClientError)  # it is of the client family


@pytest.mark.parametrize("status, text", [
    (0x40004, "ERR_NO_ENDPOINT (0x40004): Engine endpoint does not exist"),
    (0x20001, "ERR_UNKNOWN_RESOURCE (0x20001): Unknown haptic resource"),
    (0x12345, "status (0x12345): Unknown error"),
    (-1, "status (0xffffffff): Unknown error"),
])
def test_the_text_names_the_status(status, text):
    assert str(zentile.Error.from_status(status)) == text


@pytest.mark.parametrize("status, cls", FAMILIES, ids=[hex(s) for s, _ in FAMILIES])
def test_errors_pickle_and_copy_as_themselves(status, cls):
    error = zentile.Error.from_status(status)
    for twin in (pickle.loads(pickle.dumps(error)), copy.copy(error), copy.deepcopy(error)):
        assert type(twin) is cls
        assert (twin.status, twin.text, str(twin), twin.args) == (
            error.status, error.text, str(error), error.args)
        assert type(twin.status) is type(error.status)


def test_a_raised_engine_error_pickles_with_its_traceback_gone(ctx):
    view = zentile.View(ctx)
    view.destroy()
    with pytest.raises(zentile.ResourceError) as caught:
        view.size
    twin = pickle.loads(pickle.dumps(caught.value))
    assert twin.status is Status.ERR_UNKNOWN_RESOURCE and str(twin) == str(caught.value)


def _read_a_destroyed_view(runtime_dir):
    # In a worker process: its own context on the test's emulator.
    os.environ["XDG_RUNTIME_DIR"] = runtime_dir
    with zentile.open() as context:
        view = zentile.View(context)
        view.destroy()
        return view.size  # raises the engine's ERR_UNKNOWN_RESOURCE


def test_an_engine_error_in_a_process_pool_worker_arrives_as_itself(shared_emulator):
    spawn = multiprocessing.get_context("spawn")  # a fresh process: no library state shared
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=spawn) as pool:
        future = pool.submit(_read_a_destroyed_view, shared_emulator.runtime_dir)
        with pytest.raises(zentile.ResourceError) as caught:
            future.result(timeout=60)
    assert caught.value.status is Status.ERR_UNKNOWN_RESOURCE
    assert str(caught.value) == "ERR_UNKNOWN_RESOURCE (0x20001): Unknown haptic resource"


@pytest.mark.parametrize("args, kind, fragment", [
    (("0x20001",), TypeError, "status"),
    ((2**31,), ValueError, "status"),
    ((0x20001, b"text"), TypeError, "text"),
])
def test_error_arguments_are_checked(args, kind, fragment):
    with pytest.raises(kind, match=fragment):
        zentile.Error(*args)
