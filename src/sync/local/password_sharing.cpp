// Filled in with the password sharing of conflict copies.
