"""The tools beside the bridge: the demo, and the Wireshark dissector's constants."""
