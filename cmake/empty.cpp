// Anchor for targets built only from other libraries.
