// Stands in for a shared library in tests: loads, but offers none of the
// functions the sidecar takes from it.
int library_stub(void) { return 0; }
