// Text formatting for string elements: USER32's wsprintfA, the module's only import.
#pragma once

extern "C" __declspec(dllimport) int __cdecl wsprintfA(char*, const char*, ...);
