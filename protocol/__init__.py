"""The protocol's facts (wire.py, read from wire.h) and the game's side of FDE.BIN
(game_mailbox.py), for every Python tool that speaks to a bridge."""
