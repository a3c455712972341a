// Which kind of notification area holds the tray icon. Where a StatusNotifierItem host is registered on
// the session bus when the icon is made (KDE Plasma, GNOME with AppIndicator, current XFCE and
// Cinnamon panels, every Wayland desktop), Qt shows the icon through that protocol; elsewhere it embeds
// the icon in an XEmbed tray. The two report clicks differently: an XEmbed tray sends a double-click,
// a StatusNotifierItem host sends one "activate" for the primary click and never a double-click.
#pragma once

// Asks the session bus, as Qt itself does when it makes the icon. False without a session bus.
bool statusNotifierHostRegistered();
