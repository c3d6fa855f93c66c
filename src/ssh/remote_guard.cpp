#include "ssh/remote_guard.hpp"
