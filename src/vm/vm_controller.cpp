#include "vm/vm_controller.h"

#include "floppy/floppy_io.h"
#include "records/task_init_data.h"
#include "vm/vm_internal.h"

#if __has_include("runtime/runtime.h")
#include "runtime/runtime.h"
#define KELVORN_HAVE_RUNTIME 1
#endif

VM_CONTROLLER::~VM_CONTROLLER() {
    delete floppy_channel;
    floppy_channel = nullptr;
}

void fetch_init_data(TASK_INIT_DATA& aid) {
    aid.reset();
#ifdef KELVORN_HAVE_RUNTIME
    tavro_copy_init_data(aid);
#endif
}
