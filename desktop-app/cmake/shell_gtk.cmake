# The window shell module; filled in below.
