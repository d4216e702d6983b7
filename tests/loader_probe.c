/* Exits 0 only when the separately built library function returns 7. */
int vyr_loader_probe_value(void);
int main(void) { return vyr_loader_probe_value() == 7 ? 0 : 1; }
