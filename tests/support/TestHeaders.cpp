// The target that owns the test code's precompiled header; it has no code of
// its own.
