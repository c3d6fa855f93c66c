#include "ssh/route_proxy.hpp"
