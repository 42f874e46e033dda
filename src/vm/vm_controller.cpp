/*
 * Releases the controller's floppy channel and passes init-data requests on to the runtime.
 */
#include "vm/vm_controller.h"

#include "floppy/floppy_io.h"
#include "records/task_init_data.h"
#include "runtime/tavro_runtime.h"
#include "vm/vm_internal.h"

VM_CONTROLLER::~VM_CONTROLLER() {
    // Needs the complete FloppyIO type, which the header only forward-declares; a null channel is
    // a no-op.
    delete floppy_channel;
    floppy_channel = nullptr;
}

void fetch_init_data(TASK_INIT_DATA& aid) {
    tavro_copy_init_data(aid);
}
