/* A library the loader probe needs at start: deleting or truncating it shows how the
   dynamic loader refuses a program whose libraries are missing or damaged. */
int vyr_loader_probe_value(void) { return 7; }
