#pragma once
// Every Xlib header the X11 backends use, in one place. Xlib defines common
// words as macros (Status, ClientMessage, None, Bool, ...), so include this
// after every project header, never an X header directly. `Status` is
// undefined again for base::Status; X calls' results are plain ints.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#undef Status
