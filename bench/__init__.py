"""The bench and the soak: real bridges measured in the lab's namespaces (bench/README.md)."""
