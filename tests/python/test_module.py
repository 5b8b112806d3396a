import quor_py


def test_module_attributes():
    assert quor_py.build_profile == "release"
    assert quor_py.gpu_support is True
    assert quor_py.__version__ == "0.1.0"
