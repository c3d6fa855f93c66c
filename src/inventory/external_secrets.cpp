// The readers of the outside secret managers.
