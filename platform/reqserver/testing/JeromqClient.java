// A REQ and a DEALER client of Debian's JeroMQ (an independent ZMTP stack,
// which greets as ZMTP 2.0): each asks ENDPOINT once and prints what it was
// answered, "req: <reply>" and "dealer: <reply>", or "none" after 10 s; it
// exits 0 when each was answered (with PREFIX + what it sent, when given).
//   java -cp /usr/share/java/jeromq.jar JeromqClient.java ENDPOINT [PREFIX]
import org.zeromq.ZMQ;

public class JeromqClient {
    public static void main(String[] args) {
        ZMQ.Context context = ZMQ.context(1);
        ZMQ.Socket req = context.socket(ZMQ.REQ);
        req.setReceiveTimeOut(10000);
        req.setLinger(0);
        req.connect(args[0]);
        req.send("jeromq req");
        String reply = req.recvStr();
        System.out.println("req: " + (reply == null ? "none" : reply));
        req.close();

        ZMQ.Socket dealer = context.socket(ZMQ.DEALER);
        dealer.setReceiveTimeOut(10000);
        dealer.setLinger(0);
        dealer.setIdentity("jeromq-dealer".getBytes());
        dealer.connect(args[0]);
        dealer.sendMore("");
        dealer.send("jeromq dealer");
        String delimiter = dealer.recvStr();
        String body = delimiter == null ? null : dealer.recvStr();
        System.out.println("dealer: " + (body == null || !delimiter.isEmpty() ? "none" : body));
        dealer.close();
        context.term();
        String prefix = args.length > 1 ? args[1] : null;
        boolean answered = reply != null && body != null && delimiter.isEmpty() &&
                           (prefix == null || (reply.equals(prefix + "jeromq req") && body.equals(prefix + "jeromq dealer")));
        System.exit(answered ? 0 : 1);
    }
}
