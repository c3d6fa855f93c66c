// Bounded capture of child output.
