// The one way this server makes an archive object (the classes of the archive module:
// Archive, SimpleArchive, ThumbnailArchive, ArchiveFileBackup): through the class
// object kept for its class. Finding a class's module reads the registry, and every
// file request, download attempt and scheduled service run makes such an object, so
// the class object is looked up once and kept until gvDropKeptClassObjects (the
// requests' caches drop it at the settings-changed notice, so that a module registered
// anew is found then). Safe from any thread.
#pragma once

#include <string>

#include "platform/Com.h"
#include "platform/Errors.h"

// A new object of the class (its IUnknown) through the kept class object; the class's
// module is found in the registry at the first call after a drop. The result of the
// lookup or of the creation.
HRESULT ghCreateKeptClassInstance(const CLSID& clsid, plat::ComPtr<IUnknown>& object);

// A new object of the class as interface T; a failure is thrown as plat::ComError with
// `what` as its description (a class object that gives no T: E_NOINTERFACE).
template <class T>
plat::ComPtr<T> gpoMakeArchiveObject(const CLSID& clsid, const std::string& what) {
  plat::ComPtr<IUnknown> object;
  plat::checkResult(ghCreateKeptClassInstance(clsid, object), what.c_str());
  plat::ComPtr<T> out;
  const HRESULT hr = object.queryInterface(out);
  if (FAILED(hr) || !out) plat::throwComError(FAILED(hr) ? hr : E_NOINTERFACE, what);
  return out;
}

// Lets go of every kept class object (released outside the lock).
void gvDropKeptClassObjects();
