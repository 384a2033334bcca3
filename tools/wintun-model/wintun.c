/* The driver library the client loads on this system in place of the Windows Wintun
 * driver: it only has to be a real, loadable library with a digest of its own. The TUN
 * device layer drives the kernel's TUN device directly. */
#define WINTUN_VERSION_MAJOR 0
#define WINTUN_VERSION_MINOR 14

__attribute__((visibility("default"))) unsigned int WintunGetRunningDriverVersion(void) {
    return (WINTUN_VERSION_MAJOR << 16) | WINTUN_VERSION_MINOR;
}
