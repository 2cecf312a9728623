#include "main/Startup.h"

// vordad: a supervising parent that forks the worker running the service.
int main(int argc, char** argv) {
    return supervise(argc, argv);
}
