// The supervised remote launcher.
