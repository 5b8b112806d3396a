import quor_py; print("quor_py", quor_py.__version__)
