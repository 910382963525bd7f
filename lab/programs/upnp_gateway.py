"""A stand-in UPnP Internet Gateway Device on a lab router's home side, for the router answers
miniupnpd never gives: an outside address it refuses to report (a reserved one, such as a
carrier's NAT in 100.64.0.0/10), a router that takes only permanent leases (error 725,
OnlyPermanentLeasesSupported, for any AddPortMapping with a lease), or one that reports itself
not connected.

Started as `ip netns exec NS python3 upnp_gateway.py GATEWAY REPORTED STATUS LEASES RECORD
SECONDS [MODE [DELAY_MS]]` (the lab starts it through lab.nat.StandInGateway), in the router's
namespace, or as a device on the home's network that is no router at all (GATEWAY is then that
device's own address). It answers
SSDP searches for a gateway's device and service types that reach GATEWAY's network
(239.255.255.250:1900, unicast back to the asker), serves its description and the
WANIPConnection actions on GATEWAY:HTTP_PORT (GetStatusInfo, GetExternalIPAddress,
AddPortMapping, GetSpecificPortMappingEntry, GetGenericPortMappingEntry, DeletePortMapping), keeps
the mappings it was asked for, and writes one line to RECORD for each action it answers, and
for each reading of its description ("GetDescription - 0"):

    <action> <lease or -> <error code or 0>

STATUS is the connection status GetStatusInfo gives ("Connected", "Disconnected"); LEASES is
"any" or "permanent" (a lease other than 0 is refused with 725). REPORTED is the outside address
GetExternalIPAddress gives: a string it answers with, never an address it sends to. It forwards
nothing itself. Bounded: it answers at most MAX_ANSWERS datagrams and requests, and ends after
SECONDS.

MODE makes it hostile: "endless-description" sends a description that never ends (no length,
its service list followed by filler for as long as the asker reads, at most ENDLESS_BYTES);
"endless-forwards" lists a forward at every index GetGenericPortMappingEntry asks for (its
answers then bounded by MAX_LISTED alone); "hostile-later" answers its first description and
its first GetGenericPortMappingEntry as a sound gateway does (no forward at that index), and
every later one as both of those modes do: an asker that checks each once and then reads them
again sees a sane gateway turn hostile. DELAY_MS holds each SSDP answer back that long, so that
another device on the network answers first.
"""
import http.server
import re
import select
import socket
import struct
import sys
import threading
import time

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
HTTP_PORT = 2869
MAX_ANSWERS = 2000
MAX_LISTED = 200000
ENDLESS_BYTES = 8 << 30
FILLER = b"<!-- " + b"x" * 4000 + b" -->\r\n"
DEVICE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
SEARCHED = ("ssdp:all", "upnp:rootdevice", DEVICE, SERVICE, "urn:schemas-upnp-org:device:WANDevice:1",
            "urn:schemas-upnp-org:device:WANConnectionDevice:1")
INVALID_ACTION = 401
INVALID_INDEX = 713
NO_SUCH_ENTRY = 714
CONFLICT = 718
ONLY_PERMANENT = 725
ERROR_WORDS = {INVALID_ACTION: "Invalid Action", INVALID_INDEX: "SpecifiedArrayIndexInvalid",
               NO_SUCH_ENTRY: "NoSuchEntryInArray", CONFLICT: "ConflictInMappingEntry",
               ONLY_PERMANENT: "OnlyPermanentLeasesSupported"}
ENVELOPE = ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body></s:Envelope>\r\n')
FAULT = ('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
         '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
         '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>')
ENTRY = ("<NewInternalPort>%s</NewInternalPort><NewInternalClient>%s</NewInternalClient><NewEnabled>1</NewEnabled>"
         "<NewPortMappingDescription>%s</NewPortMappingDescription><NewLeaseDuration>%s</NewLeaseDuration>")

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>%s</deviceType>
<friendlyName>lab stand-in gateway</friendlyName>
<UDN>uuid:6c616221-0000-4000-8000-000000000001</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<UDN>uuid:6c616221-0000-4000-8000-000000000002</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CommonIfCfg</controlURL><eventSubURL>/evt/CommonIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<UDN>uuid:6c616221-0000-4000-8000-000000000003</UDN>
<serviceList><service>
<serviceType>%s</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
""" % (DEVICE, SERVICE)

answers = 0
listed = 0
described = 0  # descriptions sent: "hostile-later" turns after the first
generic_asked = 0  # GetGenericPortMappingEntry questions: "hostile-later" turns after the first
lock = threading.Lock()  # the answers' count and the mappings


def spend_answer():
    """Counts one answer; False once MAX_ANSWERS are spent. Under the lock."""
    global answers
    answers += 1
    return answers <= MAX_ANSWERS


def answer_searches(listener, gateway, end, delay):
    """SSDP: each M-SEARCH from the home for a gateway gets one unicast answer naming the
    description, `delay` seconds after it, until `end`."""
    while time.monotonic() < end:
        if not select.select([listener], [], [], min(1.0, max(0.0, end - time.monotonic())))[0]:
            continue
        data, asker = listener.recvfrom(2048)
        text = data.decode("latin-1")
        found = re.search(r"^ST:\s*(\S+)", text, re.IGNORECASE | re.MULTILINE)
        target = found.group(1) if found else ""
        with lock:
            if not text.startswith("M-SEARCH") or target not in SEARCHED or not spend_answer():
                continue
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                 "USN: uuid:6c616221-0000-4000-8000-000000000001::%s\r\nEXT:\r\n"
                 "SERVER: Linux UPnP/1.0 lab-stand-in/1.0\r\nLOCATION: http://%s:%d/rootDesc.xml\r\n\r\n"
                 % (target, target, gateway, HTTP_PORT))
        if delay:
            threading.Timer(delay, listener.sendto, (reply.encode(), asker)).start()
        else:
            listener.sendto(reply.encode(), asker)


def handler_for(reported, status, permanent_only, record, mode, end):
    mappings = {}  # (protocol, outside port) -> (client, inside port, description, lease)

    def act(action, argument):
        """(lease or "-", error code or 0, the response's values) of one action. Under the lock."""
        key = (argument("NewProtocol").upper(), argument("NewExternalPort"))
        if action == "GetStatusInfo":
            return "-", 0, ("<NewConnectionStatus>%s</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                            "</NewLastConnectionError><NewUptime>100</NewUptime>" % status)
        if action == "GetExternalIPAddress":
            return "-", 0, "<NewExternalIPAddress>%s</NewExternalIPAddress>" % reported
        if action == "AddPortMapping":
            lease = argument("NewLeaseDuration") or "0"
            client = argument("NewInternalClient")
            if permanent_only and lease != "0":
                return lease, ONLY_PERMANENT, ""
            if key in mappings and mappings[key][0] != client:
                return lease, CONFLICT, ""
            mappings[key] = (client, argument("NewInternalPort"), argument("NewPortMappingDescription"), lease)
            return lease, 0, ""
        if action == "GetSpecificPortMappingEntry":
            if key not in mappings:
                return "-", NO_SUCH_ENTRY, ""
            client, inside_port, description, lease = mappings[key]
            return "-", 0, ENTRY % (inside_port, client, description, lease)
        if action == "GetGenericPortMappingEntry" and listing_without_end():
            index = int(argument("NewPortMappingIndex") or "0")
            return "-", 0, ("<NewRemoteHost></NewRemoteHost><NewExternalPort>%d</NewExternalPort>"
                            "<NewProtocol>TCP</NewProtocol>" % (1024 + index % 60000)
                            + ENTRY % (1024 + index % 60000, "192.0.2.1", "listed", "0"))
        if action == "GetGenericPortMappingEntry":
            entries = sorted(mappings.items())
            index = int(argument("NewPortMappingIndex") or "0")
            if index >= len(entries):
                return "-", INVALID_INDEX, ""
            (protocol, port), (client, inside_port, description, lease) = entries[index]
            return "-", 0, ("<NewRemoteHost></NewRemoteHost><NewExternalPort>%s</NewExternalPort>"
                            "<NewProtocol>%s</NewProtocol>" % (port, protocol)
                            + ENTRY % (inside_port, client, description, lease))
        if action == "DeletePortMapping":
            return "-", (0 if mappings.pop(key, None) is not None else NO_SUCH_ENTRY), ""
        return "-", INVALID_ACTION, ""

    def listing_without_end():
        """Whether GetGenericPortMappingEntry answers at every index now. Under the lock."""
        return mode == "endless-forwards" or (mode == "hostile-later" and generic_asked > 1)

    class Gateway(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *arguments):
            pass

        def reply(self, code, body, kind="text/xml"):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", kind + '; charset="utf-8"')
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def do_GET(self):
            global described
            with lock:
                if not spend_answer():
                    return
                described += 1
                endless = mode == "endless-description" or (mode == "hostile-later" and described > 1)
            if record != "-":
                with open(record, "a") as handle:
                    handle.write("GetDescription - 0\n")
            if self.path != "/rootDesc.xml":
                self.reply(404, "")
            elif endless:
                self.endless_description()
            else:
                self.reply(200, DESCRIPTION)

        def endless_description(self):
            """The description's head and service list, then filler until the asker stops reading."""
            self.send_response(200)
            self.send_header("Content-Type", 'text/xml; charset="utf-8"')
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            sent = 0
            try:
                self.wfile.write(DESCRIPTION.rsplit("</root>", 1)[0].encode())
                while sent < ENDLESS_BYTES and time.monotonic() < end:
                    self.wfile.write(FILLER)
                    sent += len(FILLER)
            except OSError:
                pass  # the asker closed

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("latin-1")
            action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]

            def argument(name):
                found = re.search(r"<%s>([^<]*)</%s>" % (name, name), body)
                return found.group(1) if found else ""
            global listed, generic_asked
            with lock:
                if action == "GetGenericPortMappingEntry":
                    generic_asked += 1
                if action == "GetGenericPortMappingEntry" and listing_without_end():
                    listed += 1
                    if listed > MAX_LISTED:
                        return
                elif not spend_answer():
                    return
                lease, error, values = act(action, argument)
                if record != "-":
                    with open(record, "a") as handle:
                        handle.write("%s %s %d\n" % (action, lease, error))
            if error:
                self.reply(500, ENVELOPE % (FAULT % (error, ERROR_WORDS[error])))
            else:
                self.reply(200, ENVELOPE % ('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>'
                                            % (action, SERVICE, values, action)))
    return Gateway


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    gateway, reported, status, leases, record, seconds = sys.argv[1:7]
    mode = sys.argv[7] if len(sys.argv) > 7 else "normal"
    delay = float(sys.argv[8]) / 1000 if len(sys.argv) > 8 else 0.0
    if mode not in ("normal", "endless-description", "endless-forwards", "hostile-later"):
        raise SystemExit("no such mode: %s" % mode)
    end = time.monotonic() + float(seconds)
    server = Server((gateway, HTTP_PORT), handler_for(reported, status, leases == "permanent", record, mode, end))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("", SSDP_PORT))
    listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(gateway)))
    print("serving", flush=True)
    answer_searches(listener, gateway, end, delay)
    server.shutdown()


if __name__ == "__main__":
    main()
