// A library that leaves a trace when something loads it: its path, appended to the file that KV_MARKER_FILE
// names. Connection tests name it in hostile DRIVER attributes; a trace means the driver manager loaded it.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

__attribute__((constructor)) void markLoad() {
    const char* marker = getenv("KV_MARKER_FILE");
    if (!marker)
        return;
    Dl_info self{};
    dladdr(reinterpret_cast<void*>(&markLoad), &self);
    if (FILE* file = fopen(marker, "a")) {
        fprintf(file, "%s\n", self.dli_fname ? self.dli_fname : "?");
        fclose(file);
    }
}

} // namespace
