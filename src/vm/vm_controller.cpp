#include "vm/vm_controller.h"

#if __has_include("floppy/floppy_io.h")
#include "floppy/floppy_io.h"
#define KELVORN_HAVE_FLOPPY 1
#endif

VM_CONTROLLER::~VM_CONTROLLER() {
#ifdef KELVORN_HAVE_FLOPPY
    delete floppy_channel;
#endif
    floppy_channel = nullptr;
}
