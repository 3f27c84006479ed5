// Stands in for the network library in tests: loads, but offers none of its
// functions.
int network_library_stub(void) { return 0; }
