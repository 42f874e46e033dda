#pragma once

// rand() divided by 2147483647.0: a double from 0 to 1, drawn from the
// process's shared sequence (seeded once by start-up).
double random_fraction();
