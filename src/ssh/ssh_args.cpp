#include "ssh/ssh_args.hpp"
