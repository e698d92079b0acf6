// placeholder: filled in by the work that owns this module
int VLength = 0; unsigned int vlen = 0;
