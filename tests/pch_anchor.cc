// Compiles the tests' precompiled header once, with the same flags as a test executable;
// every test file reuses it. Never run.
int main() { return 0; }
