// Compiled only to make a shared precompiled header (cmake/QuorComponent.cmake).
int main() { return 0; }
