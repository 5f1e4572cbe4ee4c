#!/usr/bin/python3
"""Mocked desktop services on private D-Bus buses, for the view kit's tests.

Starts a private session bus and a private system bus, and on them the
screen saver (session), a geolocation service and a network manager
(system), all python-dbusmock objects. Prints "session=ADDRESS",
"system=ADDRESS", then "ready". Then answers one command per stdin line:

  calls PATH           the mock at PATH's method calls so far as JSON
                       [[method, [args...]], ...], on one line
  client               the geolocation client's settable properties as
                       JSON [DesktopId, DistanceThreshold, RequestedAccuracyLevel]
  wifi SSID            adds an activated Wi-Fi device whose active
                       connection uses an access point named SSID; "ok"

Ends (with the buses and mocks) when stdin closes.
"""

import json
import os
import signal
import subprocess
import sys

import dbus
import dbusmock
from dbusmock import DBusTestCase

GEOCLUE = "org.freedesktop.GeoClue2"
CLIENT_PATH = "/org/freedesktop/GeoClue2/Client/1"
LOCATION_PATH = "/org/freedesktop/GeoClue2/Location/1"

# Fixed fix sent by the geolocation mock when a client starts.
START_CODE = """
self.AddObject('%(location)s', 'org.freedesktop.GeoClue2.Location', {
    'Latitude': dbus.Double(48.8566), 'Longitude': dbus.Double(2.3522),
    'Altitude': dbus.Double(35.0), 'Accuracy': dbus.Double(3000.0),
    'Heading': dbus.Double(-1.0), 'Speed': dbus.Double(-1.0),
    'Description': 'mock',
    'Timestamp': dbus.Struct((dbus.UInt64(1700000000), dbus.UInt64(500000)), signature='tt'),
}, [])
self.Set('org.freedesktop.GeoClue2.Client', 'Active', True)
self.EmitSignal('org.freedesktop.GeoClue2.Client', 'LocationUpdated', 'oo',
                [dbus.ObjectPath('/'), dbus.ObjectPath('%(location)s')])
""" % {"location": LOCATION_PATH}

GET_CLIENT_CODE = """
if '%(client)s' not in objects:
    self.AddObject('%(client)s', 'org.freedesktop.GeoClue2.Client', {
        'DesktopId': '', 'DistanceThreshold': dbus.UInt32(0),
        'RequestedAccuracyLevel': dbus.UInt32(0),
        'Location': dbus.ObjectPath('/'), 'Active': False,
    }, [
        ('Start', '', '', %(start)r),
        ('Stop', '', '', "self.Set('org.freedesktop.GeoClue2.Client', 'Active', False)"),
    ])
ret = dbus.ObjectPath('%(client)s')
""" % {"client": CLIENT_PATH, "start": START_CODE}


def main():
    DBusTestCase.start_session_bus()
    DBusTestCase.start_system_bus()
    session = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    system = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
    servers = []

    server = DBusTestCase.spawn_server(
        "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
        system_bus=False, stdout=subprocess.DEVNULL)
    servers.append(server)
    session_bus = DBusTestCase.get_dbus(system_bus=False)
    screensaver = dbus.Interface(session_bus.get_object("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"),
                                 dbusmock.MOCK_IFACE)
    screensaver.AddMethod("", "Inhibit", "ss", "u", "ret = dbus.UInt32(4242)")
    screensaver.AddMethod("", "UnInhibit", "u", "", "")

    server = DBusTestCase.spawn_server(GEOCLUE, "/org/freedesktop/GeoClue2/Manager", GEOCLUE + ".Manager",
                                       system_bus=True, stdout=subprocess.DEVNULL)
    servers.append(server)
    system_bus = DBusTestCase.get_dbus(system_bus=True)
    manager = dbus.Interface(system_bus.get_object(GEOCLUE, "/org/freedesktop/GeoClue2/Manager"), dbusmock.MOCK_IFACE)
    manager.AddMethod("", "GetClient", "", "o", GET_CLIENT_CODE)

    server, network = DBusTestCase.spawn_server_template("networkmanager", {}, stdout=subprocess.DEVNULL)
    servers.append(server)
    network_mock = dbus.Interface(network, dbusmock.MOCK_IFACE)

    print("session=" + session)
    print("system=" + system)
    print("ready", flush=True)

    buses = {GEOCLUE: system_bus, "org.freedesktop.NetworkManager": system_bus}
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "calls":
            path = words[1]
            name = GEOCLUE if path.startswith("/org/freedesktop/GeoClue2") else "org.freedesktop.ScreenSaver"
            bus = buses.get(name, session_bus)
            mock = dbus.Interface(bus.get_object(name, path), dbusmock.MOCK_IFACE)
            calls = [[str(c[1]), [x if not isinstance(x, (dbus.String, dbus.ObjectPath)) else str(x) for x in c[2]]]
                     for c in mock.GetCalls()]
            print(json.dumps(calls), flush=True)
        elif words[0] == "client":
            props = dbus.Interface(system_bus.get_object(GEOCLUE, CLIENT_PATH), dbus.PROPERTIES_IFACE)
            values = [props.Get(GEOCLUE + ".Client", name)
                      for name in ("DesktopId", "DistanceThreshold", "RequestedAccuracyLevel")]
            print(json.dumps([str(values[0]), int(values[1]), int(values[2])]), flush=True)
        elif words[0] == "wifi":
            ssid = words[1]
            device = network_mock.AddWiFiDevice("mock_WiFi", "wlan0", dbus.UInt32(100))
            ap = network_mock.AddAccessPoint(device, "Mock_AP", ssid, "00:23:F8:7E:12:BB",
                                             dbus.UInt32(2), dbus.UInt32(2425), dbus.UInt32(5400),
                                             dbus.Byte(82), dbus.UInt32(0x100))
            connection = network_mock.AddWiFiConnection(device, "Mock_Con", ssid, "")
            network_mock.AddActiveConnection([device], connection, ap, "Mock_Active", dbus.UInt32(2))
            print("ok", flush=True)
        else:
            print("unknown", flush=True)

    # The peer leads its process group: the buses and mocks end with it.
    sys.stdout.flush()
    os.killpg(os.getpgid(0), signal.SIGKILL)


if __name__ == "__main__":
    main()
