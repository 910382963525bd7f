"""The Wireshark dissector (quelm.lua) and the script that writes its protocol constants."""
