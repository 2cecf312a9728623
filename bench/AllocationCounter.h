#pragma once

// Every operator new of a benchmark binary that links AllocationCounter.cpp
// is counted here, so that a benchmark can report allocations per operation.
long allocationCount();
