// The registration scripts of an OPOS control library, written once with
// tokens for what differs between the controls.
#include "oposkit/opos_server.h"

#include <span>
#include <string>

#include "platform/com/registrar.h"

namespace oposkit {

using namespace kov::com;

namespace opos_server_detail {

// ---- the control ----------------------------------------------------------------------------
const RegistrarKey kClassIdOnly[] = {{u"CLSID", RegistrarRule::Normal, u"%CLSID%"}};
// With %OPOSPROGID% as "OPOS.POSPrinter", CurVer reads "OPOS.POSPrinter.1.13". That must stay the
// name of the versioned key in kControlScript, or a client that follows CurVer finds no key.
const RegistrarKey kOposProgId[] = {{u"CLSID", RegistrarRule::Normal, u"%CLSID%"},
                                    {u"CurVer", RegistrarRule::Normal, u"%OPOSPROGID%.1.13"}};
// The control's own ProgID has a version of its own: a change of 1.0 must be made here, in the
// ProgID entry of kControlClassKeys and in the versioned key of kControlScript together.
const RegistrarKey kControlProgId[] = {{u"CLSID", RegistrarRule::Normal, u"%CLSID%"},
                                       {u"CurVer", RegistrarRule::Normal, u"%CTLPROGID%.1.0"}};
// Shared by the InprocServer32 keys of both classes. COM then keeps their objects in
// single-threaded apartments, and calls from other apartments are marshalled.
const RegistrarValue kApartment[] = {{u"ThreadingModel", u"Apartment"}};
const RegistrarKey kMiscStatus[] = {{u"1", RegistrarRule::Normal, u"132497"}};
// An entry gives name, rule, default text, named values, then subkeys, which is why MiscStatus has
// an empty {} before kMiscStatus. Entries without a text, such as Control, count by their
// presence.
const RegistrarKey kControlClassKeys[] = {
    {u"ProgID", RegistrarRule::Normal, u"%CTLPROGID%.1.0"},
    {u"VersionIndependentProgID", RegistrarRule::Normal, u"%CTLPROGID%"},
    {u"Programmable", RegistrarRule::ForceRemove},
    {u"InprocServer32", RegistrarRule::Normal, u"%MODULE%", kApartment},
    {u"Control", RegistrarRule::ForceRemove},
    {u"Insertable", RegistrarRule::ForceRemove},
    {u"ToolboxBitmap32", RegistrarRule::ForceRemove, u"%MODULE%, 101"},
    {u"MiscStatus", RegistrarRule::Normal, u"0", {}, kMiscStatus},
    {u"TypeLib", RegistrarRule::Normal, u"%LIBID%"},
    {u"Version", RegistrarRule::Normal, u"1.0"},
    {u"BuildInformation", RegistrarRule::Normal, u"%BUILDINFO%"},
};
// The key's name is itself a token, so kServiceClass can use the same %CLSID% for another class:
// RunOposServerScripts gives each script its own id.
const RegistrarKey kControlClass[] = {
    {u"%CLSID%", RegistrarRule::ForceRemove, u"%CONTROLTEXT%", {}, kControlClassKeys}};
// All four ProgIDs lead to the one control class. CLSID holds the classes of other COM servers
// too, hence NoRemove on it, while ForceRemove stays on the library's own key below.
const RegistrarKey kControlScript[] = {
    {u"%OPOSPROGID%.1.13", RegistrarRule::Normal, u"%CONTROLTEXT%", {}, kClassIdOnly},
    {u"%OPOSPROGID%", RegistrarRule::Normal, u"%CONTROLTEXT%", {}, kOposProgId},
    {u"%CTLPROGID%.1.0", RegistrarRule::Normal, u"%CONTROLTEXT%", {}, kClassIdOnly},
    {u"%CTLPROGID%", RegistrarRule::Normal, u"%CONTROLTEXT%", {}, kControlProgId},
    {u"CLSID", RegistrarRule::NoRemove, nullptr, {}, kControlClass},
};

// ---- the service object ---------------------------------------------------------------------
const RegistrarKey kServiceProgId[] = {{u"CLSID", RegistrarRule::Normal, u"%CLSID%"},
                                       {u"CurVer", RegistrarRule::Normal, u"%SOPROGID%.1"}};
// No Control or MiscStatus here: the service object is found by its ProgID and created when a
// control opens, not placed in a container.
const RegistrarKey kServiceClassKeys[] = {
    {u"ProgID", RegistrarRule::Normal, u"%SOPROGID%.1"},
    {u"VersionIndependentProgID", RegistrarRule::Normal, u"%SOPROGID%"},
    {u"Programmable", RegistrarRule::ForceRemove},
    {u"InprocServer32", RegistrarRule::Normal, u"%MODULE%", kApartment},
    {u"TypeLib", RegistrarRule::Normal, u"%LIBID%"},
};
const RegistrarKey kServiceClass[] = {
    {u"%CLSID%", RegistrarRule::ForceRemove, u"%SERVICETEXT%", {}, kServiceClassKeys}};
const RegistrarKey kServiceScript[] = {
    {u"%SOPROGID%.1", RegistrarRule::Normal, u"%SERVICETEXT%", {}, kClassIdOnly},
    {u"%SOPROGID%", RegistrarRule::Normal, u"%SERVICETEXT%", {}, kServiceProgId},
    {u"CLSID", RegistrarRule::NoRemove, nullptr, {}, kServiceClass},
};

// ---- the type library -----------------------------------------------------------------------
const RegistrarKey kTypeLibFile[] = {{u"%TYPELIBPLATFORM%", RegistrarRule::Normal, u"%MODULE%"}};
// With "win64" as %TYPELIBPLATFORM%, the nested tables give TypeLib\{id}\1.0\0\win64, whose text
// is the module's own path.
const RegistrarKey kTypeLibVersionKeys[] = {
    {u"0", RegistrarRule::Normal, nullptr, {}, kTypeLibFile},
    {u"FLAGS", RegistrarRule::Normal, u"0"},
    {u"HELPDIR", RegistrarRule::Normal, u"%MODULEDIR%"},
};
const RegistrarKey kTypeLibVersion[] = {
    {u"1.0", RegistrarRule::Normal, u"%TYPELIBTEXT%", {}, kTypeLibVersionKeys}};
const RegistrarKey kTypeLibId[] = {{u"%LIBID%", RegistrarRule::Normal, nullptr, {}, kTypeLibVersion}};
const RegistrarKey kTypeLibScript[] = {{u"TypeLib", RegistrarRule::NoRemove, nullptr, {}, kTypeLibId}};

}  // namespace opos_server_detail

// Runs the three scripts in turn, each with its own replacements. A registration that fails
// part-way takes nothing back: when the service object's script fails, the control's keys stay
// written and the type library is not tried.
HRESULT RunOposServerScripts(const OposServerNames& names, bool registering) {
    using namespace opos_server_detail;
    const std::u16string path = ModulePathOf(names.moduleAddress);
    // Without a path the %MODULE% keys would be written empty, so both directions stop here,
    // before the registry is touched.
    if (path.empty()) return E_UNEXPECTED;
    // The text before the last slash: "/opt/pos/libctl.so" gives "/opt/pos", the HELPDIR of the
    // type library.
    const std::u16string folder = path.substr(0, path.find_last_of(u'/'));
    struct Script {
        std::span<const RegistrarKey> keys;
        // Null for the type library, whose tables do not use %CLSID%.
        const CLSID* clsid;
    };
    // The control's class, the service object's class, then the type library.
    const Script scripts[] = {{kControlScript, names.controlClass},
                              {kServiceScript, names.serviceClass},
                              {kTypeLibScript, nullptr}};
    HRESULT result = S_OK;
    for (const Script& script : scripts) {
        // "%MODULEDIR%" before "%MODULE%", which it begins with.
        const RegistrarReplacement replacements[] = {
            {u"%MODULEDIR%", folder},
            {u"%MODULE%", path},
            {u"%CLSID%", script.clsid != nullptr ? GuidToWideString(*script.clsid) : std::u16string()},
            {u"%LIBID%", GuidToWideString(*names.typeLibrary)},
            {u"%OPOSPROGID%", names.oposProgId},
            {u"%CTLPROGID%", names.controlProgId},
            {u"%SOPROGID%", names.serviceProgId},
            {u"%CONTROLTEXT%", names.controlText},
            {u"%SERVICETEXT%", names.serviceText},
            {u"%BUILDINFO%", names.buildInformation},
            {u"%TYPELIBTEXT%", names.typeLibText},
            {u"%TYPELIBPLATFORM%", names.typeLibPlatform},
        };
        // Unregistration needs the replacements too: key names such as %CLSID% and %SOPROGID% are
        // tokens and must expand to the names that were registered.
        const HRESULT hr = registering
                               ? RegistrarRegister(kov::reg::HKEY_CLASSES_ROOT, script.keys, replacements)
                               : RegistrarUnregister(kov::reg::HKEY_CLASSES_ROOT, script.keys, replacements);
        if (FAILED(hr)) {
            if (registering) return hr;
            // A later failure replaces an earlier one, but a later success does not: failure,
            // success, success still answers the first script's failure.
            result = hr;
        }
    }
    return result;
}

}  // namespace oposkit
