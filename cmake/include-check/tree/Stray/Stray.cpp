// Defines a single function that takes no arguments and returns zero.
int stray() { return 0; }
