// The keyring-aware write of a server profile.
