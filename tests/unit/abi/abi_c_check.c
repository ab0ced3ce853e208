/* The header must compile as C11; its static asserts run here too. */
#include "brelt/actor_abi.h"

uint64_t abi_c_check_slot_offset(void) { return (uint64_t)offsetof(HostApi, log); }
