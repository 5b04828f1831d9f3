// A DLL that exports wine_get_version as Wine's ntdll does: the platform check learnt from it
// answers "Wine", whatever platform runs it.
extern "C" __declspec(dllexport) const char* wine_get_version(void) { return "test"; }
