// A server's effective login from its identity and folder defaults.
