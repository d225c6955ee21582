# Sourced by ./test.sh and scripts/loaded-test.sh (POSIX sh).
#
# start_test_services RUNTIME: starts the services the suite needs under the
# folder RUNTIME, afresh, and exports their environment with every runtime
# path of the tests under it as well; an unreachable session bus keeps Qt
# from waiting for one at start. The caller stops them whatever happens:
# trap 'scripts/stop-test-services.sh RUNTIME' before calling.
start_test_services() {
    ./scripts/stop-test-services.sh "$1" &&
        rm -rf "$1" &&
        mkdir -p "$1" || return 1
    services=$(./scripts/test-services.sh "$1" audio pipewire display) || return 1
    eval "$services"
    export HOME="$1/home"
    export XDG_RUNTIME_DIR="$1/xdg"
    export XDG_CONFIG_HOME="$1/home/.config"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$1/no-bus"
    export QT_QPA_PLATFORM=offscreen
}
