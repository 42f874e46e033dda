#pragma once

// The client runtime's public interface.
#include "runtime/tavro_runtime.h"
