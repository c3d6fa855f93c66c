#include "inventory/group_defaults.hpp"
