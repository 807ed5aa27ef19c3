/*
 * Splits a comma text whose quoted item contains spaces, and exits with 0 only when exactly two
 * items result.
 */
#include <iostream>

#include "platform/rtl/StringList.h"

int main() {
  qvn::TStringList list;
  list.SetCommaText("hello,\"qvn web sockets\"");
  std::cout << list[0] << ' ' << list[1] << '\n';
  return list.Count() == 2 ? 0 : 1;
}
