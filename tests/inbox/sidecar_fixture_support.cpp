// The sidecar tests' shared helpers (temporary home, log capture, fake resources, port lock)
// serve the inbox tests as they are.
#include "sidecar/sidecar_fixture_support.cpp"
