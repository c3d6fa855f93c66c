// The probes of the local OpenSSH client.
