// tools/game_mode.h: quelmctl standing in for the game a bridge launches.
#pragma once

// 1 when quelmctl was started as the game: named quelm.exe or quelm, or given -tcpip.
int IsGameInvocation(int argc, char **argv);
// Plays the game's side of FDE.BIN in the current directory as the options ask; returns only
// after a quit command (or when the file cannot be used).
int RunGame(int argc, char **argv);
