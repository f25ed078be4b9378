// The test in-process server's class and interface, shared by the module and the tests.
#pragma once

#include <string>

#include "platform/Com.h"

// A small calculator: adds numbers and greets by name.
struct ICalc : IUnknown {
  virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
  virtual HRESULT Greet(const std::string& name, std::string& text) = 0;
};
PLAT_DECLARE_IID(ICalc, 0xC3CA7BA4, 0x996E, 0x43E6, 0xAB, 0xC8, 0x14, 0xB0, 0xCD, 0x33, 0xAA, 0x1C);

// {A560F2CB-9C8F-40F7-98AE-83D039A2B357}
constexpr CLSID CLSID_TestCalc{0xA560F2CB, 0x9C8F, 0x40F7, {0x98, 0xAE, 0x83, 0xD0, 0x39, 0xA2, 0xB3, 0x57}};
constexpr const char* kTestCalcProgId = "Corvane.TestCalc.1";
constexpr const char* kTestCalcDescription = "Corvane test calculator";
