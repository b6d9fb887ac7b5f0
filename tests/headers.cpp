// The precompiled header's own object: nothing of its own.
