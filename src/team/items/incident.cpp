// The incident item is all declarations; this unit checks that its header stands on its own.
#include "team/items/incident.hpp"
