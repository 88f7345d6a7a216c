#include "threads/pool.hpp"

namespace tarquil {

global_state gs;

PyMethodDef pool_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

int pool_allocate_tables() { return 0; }

void pool_entry_check() {}

}  // namespace tarquil
