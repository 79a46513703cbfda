// A host that unloads the package while the process goes on: the library
// must stay mapped (its server thread and exit routine run its code), the
// functions keep working, and the process still ends cleanly.
#include <dlfcn.h>

#define INCL_RXSHV
#include <rexxsaa.h>

#include <cstdio>
#include <cstring>

typedef APIRET Function(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING);

static int Call(Function* fn, const char* name, const char* value, char* out) {
    RXSTRING argv[2];
    MAKERXSTRING(argv[0], const_cast<char*>(name), std::strlen(name));
    if (value) MAKERXSTRING(argv[1], const_cast<char*>(value), std::strlen(value));
    char buffer[256];
    RXSTRING result;
    MAKERXSTRING(result, buffer, sizeof buffer);
    APIRET rc = fn("ZodErValue", value ? 2 : 1, argv, nullptr, &result);
    std::snprintf(out, 256, "%.*s", static_cast<int>(result.strlength), result.strptr);
    return static_cast<int>(rc);
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW);
    if (!lib) {
        std::printf("FAIL dlopen: %s\n", dlerror());
        return 1;
    }
    auto* value = reinterpret_cast<Function*>(dlsym(lib, "ZodErValue"));
    char out[256];
    if (!value || Call(value, "KEEP", "kept", out) != 0) return 1;
    dlclose(lib);
    if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == nullptr) {
        std::printf("FAIL the library was unmapped\n");
        return 1;
    }
    if (Call(value, "KEEP", nullptr, out) != 0 || std::strcmp(out, "kept") != 0) {
        std::printf("FAIL after dlclose: [%s]\n", out);
        return 1;
    }
    std::printf("unload: all passed\n");
    return 0;  // the exit routine runs on the way out
}
